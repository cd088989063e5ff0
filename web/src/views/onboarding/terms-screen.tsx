// Placeholder until this view is built.
export function TermsScreen() {
  return <div>Terms</div>;
}
