import type { TermsView } from "@/bridge/types";

/** The sections of the end-user terms, or the loading line while there are none. */
export function TermsBody({ terms }: { terms: TermsView | null }) {
  if (!terms) return <p className="text-[13px] leading-relaxed text-muted-foreground">Loading the agreement…</p>;
  return (
    <div data-slot="terms-body" className="flex flex-col gap-5">
      {terms.sections.map((section, i) => (
        <section key={i} className="flex flex-col gap-2">
          {section.heading ? <h2 className="text-sm font-semibold">{section.heading}</h2> : null}
          {section.paragraphs.map((paragraph, j) => (
            // A paragraph may hold a lettered list on its own lines.
            <p key={j} className="text-[13px] leading-relaxed whitespace-pre-line text-muted-foreground">
              {paragraph}
            </p>
          ))}
        </section>
      ))}
    </div>
  );
}
