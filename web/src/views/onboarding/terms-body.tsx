// Placeholder until this view is built.
import type { TermsView } from "@/bridge/types";

export function TermsBody(_: { terms: TermsView | null }) {
  return <p>Loading the agreement…</p>;
}
