// Placeholder until this view is built.
export function SettingsPage() {
  return <div>Settings</div>;
}
