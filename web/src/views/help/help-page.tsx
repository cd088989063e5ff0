// Placeholder until this view is built.
export function HelpPage() {
  return <div>Help &amp; about</div>;
}
