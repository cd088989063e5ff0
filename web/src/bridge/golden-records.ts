// The records the app's writers are held to, byte for byte, by the C++ tests beside them: the
// development host serves these and the page's tests lay them out, so no record is written out
// twice. Imported by path from this file, so they are found in any clone; only the development
// host and the tests import this module, so the app's bundle never carries them.
import activityFixture from "../../../app/core/tests/golden/activity-view-fixture.json?raw";
import activityRich from "../../../app/core/tests/golden/activity-view-rich.json?raw";
import evaluationBlank from "../../../app/core/tests/golden/address-evaluation-blank.json?raw";
import evaluationBlocked from "../../../app/core/tests/golden/address-evaluation-blocked.json?raw";
import evaluationCovered from "../../../app/core/tests/golden/address-evaluation-covered.json?raw";
import evaluationInvalid from "../../../app/core/tests/golden/address-evaluation-invalid.json?raw";
import evaluationPreselect from "../../../app/core/tests/golden/address-evaluation-preselect.json?raw";
import evaluationWholeFamily from "../../../app/core/tests/golden/address-evaluation-whole-family.json?raw";
import rulesRich from "../../../app/core/tests/golden/rules-view-rich.json?raw";
import serviceChoices from "../../../app/core/tests/golden/service-choices.json?raw";
import statusViewLines from "../../../app/core/tests/golden/status-views.txt?raw";
import groupConflicts from "../../../app/core/tests/golden/validate-group-conflicts.txt?raw";
import groupRefusals from "../../../app/core/tests/golden/validate-group-refusals.txt?raw";
import type {
  ActivityPageView,
  AddressEvaluation,
  GroupChoiceCheck,
  RulesPageView,
  ServiceChoice,
  StatusView,
} from "@/bridge/types";

/** The cases of a file of "label: record" lines, in its order, and each one's record by label. */
export interface Cases<T> {
  (label: string): T;
  labels: string[];
}

// An unknown label throws, so a case renamed on the C++ side is noticed.
function cases<T>(file: string, text: string): Cases<T> {
  const records = new Map<string, string>();
  for (const line of text.split("\n")) {
    if (!line) continue;
    const at = line.indexOf(": ");
    records.set(line.slice(0, at), line.slice(at + 2));
  }
  const pick = (label: string) => {
    const record = records.get(label);
    if (record === undefined) throw new Error(`${file} has no case "${label}"`);
    // Parsed afresh each time, as the app's messages are: no two callers share an object.
    return JSON.parse(record) as T;
  };
  return Object.assign(pick, { labels: [...records.keys()] });
}

const parsed =
  <T>(text: string) =>
  (): T =>
    JSON.parse(text) as T;

/** The whole rules page and activity table of the one rich picture (view_golden_test). */
export const richRulesPage = parsed<RulesPageView>(rulesRich);
export const richActivity = parsed<ActivityPageView>(activityFixture);

/** The activity of every kind of subject and action (activity_view_test). */
export const activityOfEveryKind = parsed<ActivityPageView>(activityRich);

/** The Windows services of the dialogs' machine (dialogs_test). */
export const windowsServices = parsed<ServiceChoice[]>(serviceChoices);

/** Answers to "evaluateRule" (address_evaluation_test), by the case each shows. */
export const addressEvaluations = {
  blank: parsed<AddressEvaluation>(evaluationBlank),
  blocked: parsed<AddressEvaluation>(evaluationBlocked),
  covered: parsed<AddressEvaluation>(evaluationCovered),
  invalid: parsed<AddressEvaluation>(evaluationInvalid),
  preselect: parsed<AddressEvaluation>(evaluationPreselect),
  wholeFamily: parsed<AddressEvaluation>(evaluationWholeFamily),
};

/** Answers to "validateGroup" (dialogs_test), by its case labels. */
export const groupChecks = {
  refusal: cases<GroupChoiceCheck>("validate-group-refusals.txt", groupRefusals),
  conflict: cases<GroupChoiceCheck>("validate-group-conflicts.txt", groupConflicts),
};

/** The "status" channel's banners (status_view_test), by its case labels. */
export const statusViews = cases<StatusView>("status-views.txt", statusViewLines);
