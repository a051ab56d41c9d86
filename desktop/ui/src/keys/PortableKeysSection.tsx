// Portable keys on this computer: create (new, from the installed recovery
// phrase, from a typed WIF key), set up a recovery phrase, relabel, archive
// and remove. Keys are made and kept by the backend; this view handles
// public descriptors and what the person types, and forgets the phrase and
// the WIF text as soon as they have been handed over.

import { useState } from "react";
import { errorText } from "../bridge";
import { readAnswer } from "../records/check";
import { readPortableKeys, type PortableKey } from "../records/shell";
import { ActionResult } from "../shell/ActionResult";
import { runPlacedAction, useShell } from "../shell/context";
import { refreshMayHelp } from "../shell/guidance";
import { notePressed } from "../shell/keptInPlace";
import "./keys.css";

export const PURPOSES = [
  { value: "identity", label: "Identity", keyType: "signin", category: "signin", role: "identity" },
  { value: "transaction", label: "On-chain application", keyType: "transaction", category: "onchain", role: "transactional" },
  { value: "payment", label: "Payment", keyType: "payment", category: "payments", role: "payment" },
] as const;

export const NETWORKS = [
  { value: "local", label: "Local" },
  { value: "testnet", label: "Testnet" },
  { value: "mainnet", label: "Mainnet" },
] as const;

const LABEL_LIMIT = 80;
const INVALID_INVENTORY = "Portable key inventory is invalid";

interface Preparation {
  phrase: string;
  positions: number[];
}

function readPreparation(value: unknown): Preparation {
  const o = value as { phrase?: unknown; confirmationPositions?: unknown };
  if (
    typeof o !== "object" ||
    o === null ||
    typeof o.phrase !== "string" ||
    !Array.isArray(o.confirmationPositions) ||
    !o.confirmationPositions.every((n) => Number.isSafeInteger(n))
  ) {
    throw new Error("Recovery phrase preparation is invalid");
  }
  return { phrase: o.phrase, positions: o.confirmationPositions as number[] };
}

/**
 * A list of this computer's keys or backups that could not be read: the
 * reason and what the person can do, in place of a list that would say
 * there is nothing. Nothing is shown while the list reads fine.
 */
/**
 * A key as the chooser lists it: "<label> · <network>". Two keys of one label
 * and network (two made with the default label) would read alike, and the
 * person could not tell which one they choose to remove: those also show the
 * end of their reference, as much of it as tells them apart, the same
 * reference the removal's typed phrase names.
 */
function choiceText(key: PortableKey, keys: readonly PortableKey[]): string {
  const shown = `${key.label} · ${key.network}`;
  const alike = keys.filter((other) => other.keyRef !== key.keyRef && `${other.label} · ${other.network}` === shown);
  if (alike.length === 0) return shown;
  let length = Math.min(6, key.keyRef.length);
  while (length < key.keyRef.length && alike.some((other) => other.keyRef.endsWith(key.keyRef.slice(-length)))) {
    length += 1;
  }
  return `${shown} · …${key.keyRef.slice(-length)}`;
}

export function ListFailure({ what, sentence }: { what: string; sentence: string }) {
  if (sentence === "") return null;
  return (
    <div className="list-failure" role="alert" data-testid="list-failure">
      <p>
        {what}: {sentence}
      </p>
      <p>
        Nothing was removed from this computer.
        {refreshMayHelp(sentence) ? " Press Refresh to try again, and approve the key use if asked." : ""}
      </p>
    </div>
  );
}

/** The request of the new-key form. */
export function keyRequest(label: string, network: string, purpose: string) {
  const chosen = PURPOSES.find((p) => p.value === purpose) ?? PURPOSES[0];
  return {
    label: label.trim().slice(0, LABEL_LIMIT),
    network,
    keyType: chosen.keyType,
    category: chosen.category,
    role: chosen.role,
  };
}

export function PortableKeysSection() {
  const api = useShell();
  const keys = api.state.portableKeys;
  const [busy, setBusy] = useState(false);
  const [label, setLabel] = useState("Primary identity");
  const [network, setNetwork] = useState("testnet");
  const [purpose, setPurpose] = useState("identity");
  const [wif, setWif] = useState("");
  const [preparation, setPreparation] = useState<Preparation | null>(null);
  const [answers, setAnswers] = useState<string[]>(["", "", ""]);
  const [chosenRef, setChosenRef] = useState("");
  const [editLabel, setEditLabel] = useState("");
  const [removal, setRemoval] = useState("");

  const chosen: PortableKey | undefined = keys.find((k) => k.keyRef === chosenRef);
  const request = keyRequest(label, network, purpose);
  const labelReady = request.label !== "";

  // One action at a time; each reloads the inventory afterwards. Its
  // result shows at `place`, beside the control that caused it.
  async function act<T>(place: string, action: () => Promise<T>, success?: (value: T) => string): Promise<T | undefined> {
    if (busy) return undefined;
    setBusy(true);
    try {
      const result = await runPlacedAction(api, place, action, success);
      try {
        const inventory = readAnswer(await api.broker.portableKeyInventory(), readPortableKeys, INVALID_INVENTORY);
        api.update({ portableKeys: inventory, portableKeysFailure: "" });
      } catch (failure) {
        // The action's own outcome stands; the list says it could not be read.
        api.update({ portableKeysFailure: errorText(failure) });
      }
      return result;
    } finally {
      setBusy(false);
    }
  }

  function forgetPhrase() {
    setPreparation(null);
    setAnswers(["", "", ""]);
  }

  function choose(keyRef: string) {
    setChosenRef(keyRef);
    setEditLabel(keys.find((k) => k.keyRef === keyRef)?.label ?? "");
    setRemoval("");
  }

  return (
    <section className="card portable-keys" aria-labelledby="portable-keys-title" data-testid="portable-keys">
      <p className="eyebrow">LOCAL KEY CUSTODY</p>
      <h2 id="portable-keys-title">
        Create and manage portable keys
        <span className="key-count" data-testid="portable-key-count">
          {api.state.portableKeysFailure === "" ? keys.length : "?"}
        </span>
      </h2>
      <p>
        Generation, import, editing and removal happen inside native Quillmarsh. Websites and runtime apps receive
        public descriptors or approved operation results only.
      </p>
      <ListFailure what="The keys on this computer could not be read" sentence={api.state.portableKeysFailure} />

      <div className="key-form">
        <label>
          Key label
          <input value={label} maxLength={LABEL_LIMIT} onChange={(e) => setLabel(e.target.value)} />
        </label>
        <label>
          Network
          <select value={network} onChange={(e) => setNetwork(e.target.value)}>
            {NETWORKS.map((n) => (
              <option key={n.value} value={n.value}>
                {n.label}
              </option>
            ))}
          </select>
        </label>
        <label>
          Purpose
          <select value={purpose} onChange={(e) => setPurpose(e.target.value)}>
            {PURPOSES.map((p) => (
              <option key={p.value} value={p.value}>
                {p.label}
              </option>
            ))}
          </select>
        </label>
      </div>
      <div className="key-actions">
        <button
          type="button"
          disabled={busy || !labelReady}
          onClick={() => void act("keys-create", () => api.broker.portableKeyGenerate(request), () => `Created ${request.label}.`)}
        >
          Generate independent key
        </button>
        <button
          type="button"
          className="secondary"
          disabled={busy || !labelReady}
          onClick={() =>
            void act(
              "keys-create",
              () => api.broker.portableKeyGenerateFromRecoveryPhrase(request),
              () => `Derived ${request.label} from the installed phrase.`,
            )
          }
        >
          Derive from installed phrase
        </button>
      </div>
      <ActionResult place="keys-create" />

      <div className="key-subsection">
        <label className="key-field">
          Import compressed WIF
          <input type="password" autoComplete="off" value={wif} onChange={(e) => setWif(e.target.value)} />
        </label>
        <div className="key-actions">
          <button
            type="button"
            className="secondary"
            disabled={busy || !labelReady || wif.trim() === ""}
            onClick={() =>
              void act(
                "keys-wif",
                async () => {
                  const answer = await api.broker.portableKeyImportWif(request, wif.trim());
                  setWif("");
                  return answer;
                },
                () => `Imported ${request.label}.`,
              )
            }
          >
            Validate and import WIF
          </button>
        </div>
        <ActionResult place="keys-wif" />
      </div>

      <div className="key-subsection">
        {preparation === null ? (
          <div className="key-actions">
            <button
              type="button"
              className="secondary"
              disabled={busy}
              onClick={() =>
                void act("keys-phrase", async () => {
                  const prepared = readPreparation(await api.broker.portableKeyPrepareRecoveryPhrase());
                  setPreparation(prepared);
                  setAnswers(prepared.positions.map(() => ""));
                })
              }
            >
              Create a 12-word recovery phrase
            </button>
          </div>
        ) : (
          <div data-testid="recovery-phrase-form">
            <p className="recovery-phrase" data-testid="recovery-phrase">
              {preparation.phrase}
            </p>
            <p>Write this down offline. Then confirm the requested words before it is installed.</p>
            <div className="key-form">
              {preparation.positions.map((position, i) => (
                <label key={position}>
                  {`Word ${position}`}
                  <input
                    autoComplete="off"
                    value={answers[i] ?? ""}
                    onChange={(e) => setAnswers(answers.map((a, j) => (j === i ? e.target.value : a)))}
                  />
                </label>
              ))}
            </div>
            <div className="key-actions">
              <button
                type="button"
                disabled={busy || !labelReady || answers.some((a) => a.trim() === "")}
                onClick={() =>
                  void act(
                    "keys-phrase",
                    async () => {
                      const answer = await api.broker.portableKeyImportRecoveryPhrase(
                        request,
                        preparation.phrase,
                        answers,
                      );
                      forgetPhrase();
                      return answer;
                    },
                    () => `Installed the recovery phrase as ${request.label}.`,
                  )
                }
              >
                Confirm and install phrase
              </button>
              <button type="button" className="secondary" disabled={busy} onClick={forgetPhrase}>
                Discard phrase
              </button>
            </div>
          </div>
        )}
        <ActionResult place="keys-phrase" />
      </div>

      <div className="key-subsection">
        <label className="key-field">
          Key
          <select value={chosenRef} onChange={(e) => choose(e.target.value)}>
            <option value="">Choose a key</option>
            {keys.map((k) => (
              <option key={k.keyRef} value={k.keyRef}>
                {choiceText(k, keys)}
              </option>
            ))}
          </select>
        </label>
        {chosen !== undefined ? (
          <div data-testid="portable-key-editor">
            <div className="key-form">
              <label>
                Label
                <input value={editLabel} maxLength={LABEL_LIMIT} onChange={(e) => setEditLabel(e.target.value)} />
              </label>
            </div>
            <div className="key-actions">
              <button
                type="button"
                className="secondary"
                disabled={busy}
                onClick={() =>
                  void act(
                    "keys-edit",
                    () => api.broker.portableKeyUpdate(chosen.keyRef, editLabel, chosen.status),
                    () => `Saved the label ${editLabel.trim()}.`,
                  )
                }
              >
                Save label
              </button>
              <button
                type="button"
                className="secondary"
                disabled={busy}
                onClick={() =>
                  void act(
                    "keys-edit",
                    () =>
                      api.broker.portableKeyUpdate(
                        chosen.keyRef,
                        chosen.label,
                        chosen.status === "archived" ? "active" : "archived",
                      ),
                    () => (chosen.status === "archived" ? `Reactivated ${chosen.label}.` : `Archived ${chosen.label}.`),
                  )
                }
              >
                {chosen.status === "archived" ? "Reactivate" : "Archive"}
              </button>
            </div>
            <ActionResult place="keys-edit" />
            <p>{`Type REMOVE ${chosen.keyRef} to permanently erase this key from this device.`}</p>
            <label className="key-field">
              Portable key removal confirmation
              <input autoComplete="off" value={removal} onChange={(e) => setRemoval(e.target.value)} />
            </label>
            <div className="key-actions">
              <button
                type="button"
                className="reject"
                disabled={busy || removal !== `REMOVE ${chosen.keyRef}`}
                onClick={(event) => {
                  // Named as the chooser names it, so that of two keys with
                  // one label the person learns which one went.
                  const removed = choiceText(chosen, keys);
                  // The editor goes with the key: the result stands here.
                  notePressed("keys-remove", event.currentTarget);
                  void act(
                    "keys-remove",
                    async () => {
                      const answer = await api.broker.portableKeyRemove(chosen.keyRef, removal);
                      choose("");
                      return answer;
                    },
                    () => `Removed ${removed} from this device.`,
                  );
                }}
              >
                Remove key permanently
              </button>
            </div>
          </div>
        ) : null}
        <ActionResult place="keys-remove" />
      </div>
    </section>
  );
}
