import * as React from "react";

import { PageHeader } from "@/components/page-header";
import { Card } from "@/components/ui/card";
import { FeedbackFormPanel } from "@/views/feedback/feedback-form-panel";
import { FEEDBACK_DESCRIPTION, FEEDBACK_TITLE } from "@/views/feedback/feedback-texts";

export function FeedbackPage() {
  const [round, setRound] = React.useState(0);
  return (
    <div className="flex w-full max-w-3xl flex-col gap-6">
      <PageHeader title={FEEDBACK_TITLE} description={FEEDBACK_DESCRIPTION} />
      <Card>
        <FeedbackFormPanel key={round} doneLabel="Send another" onDone={() => setRound((n) => n + 1)} />
      </Card>
    </div>
  );
}
