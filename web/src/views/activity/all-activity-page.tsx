// Placeholder until this view is built.
export function AllActivityPage() {
  return <div>All activity</div>;
}
