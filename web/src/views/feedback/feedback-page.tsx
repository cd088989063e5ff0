// Placeholder until this view is built.
export function FeedbackPage() {
  return <div>Send feedback</div>;
}
