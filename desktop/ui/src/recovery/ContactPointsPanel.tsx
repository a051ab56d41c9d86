// Public contact points: the sets published on this Actor, the one retained
// change, the proposal form, the high-risk review with its typed phrase, and
// the verification material a contact compares. Every change is prepared,
// reviewed and approved with Keystead; nothing unapproved is applied.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useShell } from "../shell/context";
import { placeOf, scrollOnPurpose, useOutcomeInPlace } from "../shell/keptInPlace";
import { PersonTime } from "../shell/PersonTime";
import { isoTime } from "./reviewClock";
import {
  AWAITING_REVIEW,
  CONTACT_FIELD_HINTS,
  PHRASES,
  contactFormProblem,
  contactRequestIsValid,
  readContactAnswer,
  setExpiry,
  type ContactAnswer,
  type ContactOperation,
  type ContactPointInput,
  type ContactRecord,
  type ContactScope,
  type PendingSummary,
} from "./contactPoints";

const FAILED = "The contact-point operation did not complete. No unapproved change was applied.";
const UNEXPECTED_VIEW = "Actor returned an unexpected contact view.";
const UNEXPECTED_RECEIPT = "Actor returned an unexpected contact receipt.";
const NO_MATERIAL = "Native verification material is unavailable.";

type ReviewAnswer = Extract<ContactAnswer, { state: "review" }>;
type Verification = Extract<ContactAnswer, { state: "verification" }>;

function sameScope(a: ContactScope, b: ContactScope): boolean {
  return (
    a.kind === b.kind &&
    a.runtimeFamilyId === b.runtimeFamilyId &&
    a.runtimeNetworkLaneId === b.runtimeNetworkLaneId &&
    a.contextId === b.contextId
  );
}
type FormKind = "enroll" | "advance" | "rehome";

interface Form {
  readonly kind: FormKind;
  subjectId: string;
  scope: ContactScope;
  points: ContactPointInput[];
}

const FORM_TITLES: Record<FormKind, string> = {
  enroll: "Prepare contact-point enrollment",
  advance: "Prepare linked contact-set revision",
  rehome: "Replace contact controller",
};
const REVIEW_TITLES: Record<ContactOperation, string> = {
  enroll: "Publish account contact points",
  advance: "Update account contact points",
  rehome: "Replace account contact controller",
  revoke: "Permanently revoke account contact points",
};
const EMPTY_POINT: ContactPointInput = { pointId: "", actorRef: "", baseUrl: "", publicKey: "" };

function newForm(): Form {
  return {
    kind: "enroll",
    subjectId: "",
    scope: { kind: "relationship", runtimeFamilyId: "chatterly", runtimeNetworkLaneId: "prod", contextId: "" },
    points: [{ ...EMPTY_POINT }],
  };
}

function scopeLine(scope: ContactScope): string {
  return `${scope.runtimeFamilyId} / ${scope.runtimeNetworkLaneId} / ${scope.contextId ?? "public"}`;
}

/**
 * What a field takes, under it: described to the field (aria-describedby)
 * rather than part of its label, so the field is named by its label alone.
 */
function Hint({ id, children }: { readonly id: string; readonly children: string }) {
  return (
    <small id={id} className="field-hint" aria-hidden="true">
      {children}
    </small>
  );
}

function text(value: unknown): string {
  if (value === null || value === undefined) return "none";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

/** A reviewed scope as a person reads it: its kind, then family / lane / context. */
function reviewedScope(value: unknown): string {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return text(value);
  const scope = value as Record<string, unknown>;
  const { kind, runtimeFamilyId, runtimeNetworkLaneId, contextId } = scope;
  if (typeof kind !== "string" || typeof runtimeFamilyId !== "string" || typeof runtimeNetworkLaneId !== "string") {
    return text(value);
  }
  return `${kind} · ${runtimeFamilyId} / ${runtimeNetworkLaneId} / ${typeof contextId === "string" ? contextId : "public"}`;
}

/** A time in seconds since 1970 as the person's time, as the other expiries read; anything else as it came. */
function ReviewedTime({ value }: { readonly value: unknown }) {
  if (typeof value !== "number" || !Number.isSafeInteger(value) || value < 0) return <>{text(value)}</>;
  const date = new Date(value * 1000);
  return Number.isNaN(date.getTime()) ? <>{text(value)}</> : <PersonTime value={isoTime(value)} />;
}

export function ContactPointsPanel() {
  const api = useShell();
  const account = api.state.signer?.deviceAccountId ?? "";
  const [items, setItems] = useState<readonly ContactRecord[]>([]);
  const [pending, setPending] = useState<PendingSummary | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [form, setForm] = useState<Form | null>(null);
  const [review, setReview] = useState<ReviewAnswer | null>(null);
  const [typed, setTyped] = useState("");
  const [verification, setVerification] = useState<Verification | null>(null);
  const [message, setMessage] = useState("");
  const [receipt, setReceipt] = useState<Readonly<Record<string, unknown>> | null>(null);
  // The review goes with its approval: the receipt stands where
  // "Approve with Keystead" was.
  const receiptSlot = useRef<HTMLDivElement>(null);
  const approvedAt = useRef<number | null>(null);
  useOutcomeInPlace(receiptSlot, receipt, approvedAt);
  const receiptTop = useRef<number | null>(null);
  const [listed, setListed] = useState(0);
  useLayoutEffect(() => {
    const before = receiptTop.current;
    receiptTop.current = null;
    const box = receiptSlot.current?.getBoundingClientRect();
    if (before === null || box === undefined) return;
    const moved = box.top - before;
    if (Math.abs(moved) >= 1) scrollOnPurpose(() => window.scrollBy(0, moved));
  }, [listed]);
  const [busy, setBusy] = useState(false);
  const started = useRef(false);
  // A refusal of the form stands under it, at the panel's foot: where the
  // person pressed Prepare near the window's bottom edge it came half below
  // it. It is brought whole into view, by as little as it takes.
  const messageLine = useRef<HTMLParagraphElement>(null);
  const refused = useRef(false);
  useLayoutEffect(() => {
    const line = messageLine.current;
    if (!refused.current || line === null) return;
    refused.current = false;
    const { top, bottom } = line.getBoundingClientRect();
    // A little room beyond its edge, so it does not stand flush with the window's.
    const room = 12;
    let by = 0;
    if (top < 0) by = Math.floor(top) - room;
    else if (bottom > window.innerHeight) by = Math.ceil(bottom - window.innerHeight) + room;
    if (by !== 0) scrollOnPurpose(() => window.scrollBy(0, by));
  }, [message]);

  async function send(request: Record<string, unknown>): Promise<ContactAnswer | null> {
    if (!contactRequestIsValid(request, account)) throw new Error("invalid contact request");
    return readContactAnswer(await api.broker.nativePublicContactPoints(request, account));
  }

  async function list() {
    try {
      const answer = await send({ action: "list" });
      if (answer === null || answer.state !== "records") {
        setMessage(UNEXPECTED_VIEW);
        return;
      }
      // The list read after an approval comes while its receipt is shown:
      // the sets it adds above the receipt must not push it down.
      receiptTop.current = receiptSlot.current?.getBoundingClientRect().top ?? null;
      setItems(answer.items);
      setPending(answer.pending);
      setLoaded(true);
      setListed((n) => n + 1);
    } catch {
      setMessage(FAILED);
    }
  }

  // A refresh asked for by the person starts from a clean slate: a failure
  // left by an earlier list or action must not stand beside the new list.
  function refresh() {
    setMessage("");
    void list();
  }

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void list();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  async function act(request: Record<string, unknown>, then: (answer: ContactAnswer | null) => void | Promise<void>) {
    if (busy) return;
    setBusy(true);
    setMessage("");
    try {
      await then(await send(request));
    } catch {
      setMessage(FAILED);
    } finally {
      setBusy(false);
    }
  }

  function openReview(answer: ContactAnswer | null) {
    if (answer === null || answer.state !== "review") {
      setMessage(UNEXPECTED_VIEW);
      return;
    }
    setForm(null);
    setTyped("");
    setReview(answer);
  }

  function prepare() {
    if (form === null) return;
    const scope = form.scope.kind === "public" ? { ...form.scope, contextId: null } : form.scope;
    // A field that is not of its form is named, with what it takes; nothing is sent.
    const problem = contactFormProblem(form.subjectId, scope, form.points);
    if (problem !== null) {
      refused.current = true;
      setMessage(problem);
      return;
    }
    void act(
      {
        action: `prepare_${form.kind}`,
        subjectId: form.subjectId,
        scope,
        points: form.points,
        expiresAt: setExpiry(Date.now()),
      },
      openReview,
    );
  }

  function approve(pressed: Element) {
    if (review === null) return;
    approvedAt.current = placeOf(pressed);
    const request = {
      action: "apply",
      operationId: review.operationId,
      displayedReviewDigest: review.reviewDigest,
      confirmation: typed,
    };
    void act(request, async (answer) => {
      if (answer === null || answer.state !== "applied") {
        approvedAt.current = null;
        setMessage(UNEXPECTED_RECEIPT);
        return;
      }
      setReview(null);
      setReceipt(answer.receipt);
      await list();
    });
  }

  function byId(action: "retry" | "cancel", operationId: string) {
    approvedAt.current = null;
    void act({ action, operationId }, async (answer) => {
      if (answer?.state === "review") {
        openReview(answer);
      } else if (answer?.state === "applied") {
        setReceipt(answer.receipt);
      } else if (answer?.state === "cancelled") {
        setReview(null);
      } else {
        setMessage(UNEXPECTED_VIEW);
      }
      await list();
    });
  }

  function showMaterial(item: ContactRecord) {
    void act(
      { action: "verification_material", subjectId: item.set.subjectId, scope: item.set.scope },
      (answer) => {
        // Material for another subject or scope than the one asked for is
        // not this set's.
        if (
          answer === null ||
          answer.state !== "verification" ||
          answer.item.set.subjectId !== item.set.subjectId ||
          !sameScope(answer.item.set.scope, item.set.scope)
        ) {
          setMessage(NO_MATERIAL);
          return;
        }
        setVerification(answer);
      },
    );
  }

  function edit(kind: FormKind, item: ContactRecord | null) {
    setReview(null);
    setForm(
      item === null
        ? newForm()
        : { kind, subjectId: item.set.subjectId, scope: item.set.scope, points: item.set.points.map((p) => ({ ...p })) },
    );
  }

  function changeForm(change: (draft: Form) => void) {
    if (form === null) return;
    const draft: Form = { ...form, scope: { ...form.scope }, points: form.points.map((p) => ({ ...p })) };
    change(draft);
    setForm(draft);
  }

  const operation = review ? (review.review.operation as ContactOperation) : null;
  const phrase = operation ? PHRASES[operation] : "";
  const locked = form !== null && form.kind !== "enroll";
  return (
    <section className="card contact-points" aria-labelledby="contact-points-title" data-testid="contact-points">
      <p className="eyebrow">CONTACT CONTINUITY</p>
      <h2 id="contact-points-title">Public contact points</h2>
      <p>
        Publish independently authenticated ways to reach this account. Contacts use one verified point at a time
        and retain the others for failover.
      </p>
      <button type="button" className="secondary" disabled={busy} onClick={refresh}>
        Refresh contact points
      </button>

      {pending !== null && (
        <div className="contact-retained" data-testid="contact-retained">
          <h3>{pending.intentExpiresAt === AWAITING_REVIEW ? "Retained preparation" : "Retained review"}</h3>
          <p>A {pending.operation} request is retained unchanged. Preparing another request is blocked.</p>
          {pending.intentExpiresAt === AWAITING_REVIEW && (
            <button type="button" className="secondary" disabled={busy} onClick={() => byId("retry", pending.operationId)}>
              Retry exact preparation
            </button>
          )}
          <button type="button" className="secondary" disabled={busy} onClick={() => byId("cancel", pending.operationId)}>
            Cancel retained review
          </button>
        </div>
      )}

      {loaded && (
        <div className="contact-sets">
          <h3>Published sets</h3>
          {items.length === 0 ? (
            <p>No public contact-point sets yet</p>
          ) : (
            <p>
              {items.length} {items.length === 1 ? "contact set" : "contact sets"} on this Actor.
            </p>
          )}
          {pending === null && (
            <button
              type="button"
              className="secondary"
              aria-label="Prepare a new public contact-point set"
              disabled={busy}
              onClick={() => edit("enroll", null)}
            >
              +
            </button>
          )}
          <ul>
            {items.map((item) => (
              <li key={`${item.set.subjectId}/${scopeLine(item.set.scope)}`} data-testid="contact-set">
                <strong>{item.set.subjectId}</strong> · {item.set.scope.runtimeFamilyId} /{" "}
                {item.set.scope.runtimeNetworkLaneId} · Revision {item.set.revision} · {item.set.points.length} {item.set.points.length === 1 ? "point" : "points"}{" "}
                · {item.disabled ? "Revoked" : "Active"}
                {!item.disabled && (
                  <div className="task-buttons">
                    <button type="button" className="secondary" disabled={busy} onClick={() => showMaterial(item)}>
                      Verification material
                    </button>
                    {pending === null && (
                      <>
                        <button type="button" className="secondary" disabled={busy} onClick={() => edit("advance", item)}>
                          Prepare update
                        </button>
                        <button type="button" className="secondary" disabled={busy} onClick={() => edit("rehome", item)}>
                          Replace controller
                        </button>
                        <button
                          type="button"
                          className="secondary"
                          disabled={busy}
                          onClick={() =>
                            void act(
                              { action: "prepare_revoke", subjectId: item.set.subjectId, scope: item.set.scope },
                              openReview,
                            )
                          }
                        >
                          Prepare terminal revoke
                        </button>
                      </>
                    )}
                  </div>
                )}
              </li>
            ))}
          </ul>
        </div>
      )}

      {form !== null && (
        <form
          className="contact-form"
          data-testid="contact-form"
          onSubmit={(event) => {
            event.preventDefault();
            prepare();
          }}
        >
          <h3>{FORM_TITLES[form.kind]}</h3>
          <label>
            Contact subject
            <input
              value={form.subjectId}
              disabled={locked}
              aria-describedby="contact-hint-subject"
              onChange={(e) => changeForm((d) => void (d.subjectId = e.target.value))}
            />
            <Hint id="contact-hint-subject">{CONTACT_FIELD_HINTS.subjectId}</Hint>
          </label>
          <label>
            Scope
            <select
              value={form.scope.kind}
              disabled={locked}
              aria-describedby="contact-hint-kind"
              onChange={(e) =>
                changeForm((d) => {
                  d.scope = { ...d.scope, kind: e.target.value as ContactScope["kind"] };
                  d.scope = { ...d.scope, contextId: d.scope.kind === "public" ? null : (form.scope.contextId ?? "") };
                })
              }
            >
              <option value="relationship">Relationship</option>
              <option value="context">Context</option>
              <option value="public">Public</option>
            </select>
            <Hint id="contact-hint-kind">{CONTACT_FIELD_HINTS.kind}</Hint>
          </label>
          <label>
            Runtime family
            <input
              value={form.scope.runtimeFamilyId}
              disabled={locked}
              aria-describedby="contact-hint-family"
              onChange={(e) => changeForm((d) => void (d.scope = { ...d.scope, runtimeFamilyId: e.target.value }))}
            />
            <Hint id="contact-hint-family">{CONTACT_FIELD_HINTS.runtimeFamilyId}</Hint>
          </label>
          <label>
            Runtime lane
            <input
              value={form.scope.runtimeNetworkLaneId}
              disabled={locked}
              aria-describedby="contact-hint-lane"
              onChange={(e) => changeForm((d) => void (d.scope = { ...d.scope, runtimeNetworkLaneId: e.target.value }))}
            />
            <Hint id="contact-hint-lane">{CONTACT_FIELD_HINTS.runtimeNetworkLaneId}</Hint>
          </label>
          {form.scope.kind !== "public" && (
            <label>
              Context id
              <input
                value={form.scope.contextId ?? ""}
                disabled={locked}
                aria-describedby="contact-hint-context"
                onChange={(e) => changeForm((d) => void (d.scope = { ...d.scope, contextId: e.target.value }))}
              />
              <Hint id="contact-hint-context">{CONTACT_FIELD_HINTS.contextId}</Hint>
            </label>
          )}
          <fieldset>
            <legend>Reachable points</legend>
            {form.points.map((point, index) => (
              <div key={index} className="contact-point-row" data-testid="contact-point-row">
                {(
                  [
                    ["pointId", "Point id"],
                    ["actorRef", "Actor ref"],
                    ["baseUrl", "HTTPS origin"],
                    ["publicKey", "Proof public key"],
                  ] as const
                ).map(([field, label]) => (
                  <label key={field}>
                    {label}
                    <input
                      value={point[field]}
                      aria-describedby={`contact-hint-${field}-${index}`}
                      onChange={(e) => changeForm((d) => void (d.points[index] = { ...(d.points[index] as ContactPointInput), [field]: e.target.value }))}
                    />
                    <Hint id={`contact-hint-${field}-${index}`}>{CONTACT_FIELD_HINTS[field]}</Hint>
                  </label>
                ))}
                {form.points.length > 1 && (
                  <button
                    type="button"
                    className="secondary"
                    onClick={() => changeForm((d) => void d.points.splice(index, 1))}
                  >
                    Remove
                  </button>
                )}
              </div>
            ))}
            {form.points.length < 8 && (
              <button
                type="button"
                className="secondary"
                aria-label="Add a point"
                onClick={() => changeForm((d) => void d.points.push({ ...EMPTY_POINT }))}
              >
                +
              </button>
            )}
          </fieldset>
          <button type="submit" disabled={busy}>
            Prepare
          </button>
        </form>
      )}

      {review !== null && operation !== null && (
        <div className="contact-review" data-testid="contact-review">
          <p className="eyebrow">HIGH-RISK KEYSTEAD REVIEW</p>
          <h3>{REVIEW_TITLES[operation]}</h3>
          <dl>
            <dt>Operation</dt>
            <dd>{operation}</dd>
            <dt>Approving principal</dt>
            <dd>{text(review.review.principalId)}</dd>
            <dt>Subject</dt>
            <dd>{text(review.review.subjectId)}</dd>
            <dt>Scope</dt>
            <dd>{reviewedScope(review.review.scope)}</dd>
            <dt>Current revision</dt>
            <dd>{text(review.review.currentRevision)}</dd>
            <dt>Current digest</dt>
            <dd>{text(review.review.currentSetDigest)}</dd>
            <dt>Proposed revision</dt>
            <dd>{text(review.review.revision)}</dd>
            <dt>Proposed digest</dt>
            <dd>{text(review.review.setDigest)}</dd>
            <dt>Set expiry</dt>
            <dd>
              <ReviewedTime value={review.review.expiresAt} />
            </dd>
            <dt>Effect</dt>
            <dd>{text(review.review.effect)}</dd>
            <dt>Intent expiry</dt>
            <dd>
              <PersonTime value={review.intentExpiresAt} />
            </dd>
          </dl>
          {Array.isArray(review.review.points) && (
            <ul>
              {(review.review.points as ContactPointInput[]).map((point) => (
                <li key={point.pointId}>
                  {point.pointId} at {point.baseUrl} ({point.actorRef})
                </li>
              ))}
            </ul>
          )}
          <p className="fine-print">
            Contact continuity only. This grants no account writes, payments, runtime administration, private-key
            access or application sessions.
          </p>
          {review.approvalAvailable ? (
            <>
              <label className="gate-field">
                <span>Type {phrase} to continue</span>
                <input
                  value={typed}
                  onChange={(e) => setTyped(e.target.value)}
                  autoComplete="off"
                  spellCheck={false}
                  data-testid="contact-confirmation"
                />
              </label>
              <button type="button" disabled={busy || typed !== phrase} onClick={(event) => approve(event.currentTarget)}>
                {busy ? "Requesting protected approval…" : "Approve with Keystead"}
              </button>
            </>
          ) : (
            <p>
              This exact request is safely retained, but this installed version cannot yet pass its contact-bound
              intent to the OS-protected Keystead signer. No app-session action can approve it.
            </p>
          )}
          <button type="button" className="secondary" disabled={busy} onClick={() => byId("cancel", review.operationId)}>
            Cancel retained review
          </button>
        </div>
      )}

      {receipt !== null && (
        <div ref={receiptSlot} className="contact-receipt" data-testid="contact-receipt">
          <h3>Contact-point change recorded</h3>
          <p>
            {text(receipt.operation)} · Revision {text(receipt.resultingRevision)} · {text(receipt.resultingSetDigest)}
          </p>
        </div>
      )}

      {verification !== null && (
        <div className="contact-verification" data-testid="contact-verification">
          <h3>Verify with your contact</h3>
          <p>Compare these values with your contact over a channel you already trust before relying on them.</p>
          <dl>
            <dt>Subject</dt>
            <dd>{verification.item.set.subjectId}</dd>
            <dt>Relationship scope</dt>
            <dd>{scopeLine(verification.item.set.scope)}</dd>
            <dt>Controller public key</dt>
            <dd>{verification.controllerPublicKey}</dd>
            <dt>Signed set digest</dt>
            <dd>{verification.item.set.digest}</dd>
            <dt>Revision</dt>
            <dd>{verification.item.set.revision}</dd>
            <dt>Valid until</dt>
            <dd>{new Date(verification.item.set.expiresAt * 1000).toISOString()}</dd>
          </dl>
          <p className="fine-print">
            This view contains no private keys. Viewing or sharing it does not enroll your contact, prove replication,
            or grant account access.
          </p>
          <button type="button" className="secondary" onClick={() => setVerification(null)}>
            Close verification material
          </button>
        </div>
      )}

      {message !== "" && (
        <p ref={messageLine} className="error" role="alert" data-testid="contact-points-error">
          {message}
        </p>
      )}
    </section>
  );
}
