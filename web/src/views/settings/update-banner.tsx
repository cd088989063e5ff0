// Placeholder until this view is built.
export function UpdateBanner() {
  return null;
}
