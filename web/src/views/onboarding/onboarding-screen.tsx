// Placeholder until this view is built.
export function OnboardingScreen({ phase }: { phase: "welcome" | "setup" }) {
  return <div>{phase}</div>;
}
