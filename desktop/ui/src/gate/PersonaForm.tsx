// The Persona step of the gate: choose one of the account's Personas, or
// name a new one (at most 80 characters, optionally from a suggestion). Only
// the form's own sentences are shown on failure, never the backend's text.

import { useState } from "react";
import { exactObject, nonEmptyText, oneOf, readAnswer, type Reader } from "../records/check";
import type { PersonaChoice, PersonaPresentation } from "../records/shell";
import { useShell } from "../shell/context";

export const DISPLAY_NAME_LIMIT = 80;
const SELECT_FAILED = "That Persona could not be selected. Try again.";
const SAVE_FAILED = "Your Persona could not be saved. Nothing was published; try again.";

interface SavedPersona {
  personaId: string;
  displayName: string;
}

// The result may also say where the name came from and whether the Persona
// is new; the form needs only the Persona itself.
const readSavedPersona: Reader<SavedPersona> = (value) => {
  const { acceptedSuggestionSource: _source, created: _created, ...rest } =
    typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const o = exactObject(rest, ["contract", "personaId", "displayName"]);
  oneOf(o.contract, ["quillmarsh.userauth.persona-activation.v1", "quillmarsh.userauth.persona-selection.v1"]);
  return { personaId: nonEmptyText(o.personaId), displayName: nonEmptyText(o.displayName) };
};

/** The presentation once `chosen` is the ready default. */
export function readyWith(presentation: PersonaPresentation, chosen: SavedPersona): PersonaPresentation {
  const others = presentation.personas.filter((p) => p.personaId !== chosen.personaId);
  const personas: PersonaChoice[] = [
    { personaId: chosen.personaId, displayName: chosen.displayName, isDefault: true },
    ...others.map((p) => ({ ...p, isDefault: false })),
  ];
  return { ...presentation, state: "ready", personas };
}

export function PersonaForm({ presentation }: { readonly presentation: PersonaPresentation }) {
  const { broker, update } = useShell();
  const [name, setName] = useState("");
  const [source, setSource] = useState("manual");
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState("");
  const suggestion = presentation.suggestions[0];

  const choose = async (persona: PersonaChoice) => {
    setFailure("");
    setSaving(true);
    try {
      await broker.selectPersona(persona.personaId);
      update({ persona: readyWith(presentation, persona) });
    } catch {
      setFailure(SELECT_FAILED);
    } finally {
      setSaving(false);
    }
  };

  const save = async () => {
    setFailure("");
    setSaving(true);
    try {
      const saved = readAnswer(await broker.activatePersona(name.trim(), source), readSavedPersona, SAVE_FAILED);
      update({ persona: readyWith(presentation, saved) });
    } catch {
      setFailure(SAVE_FAILED);
    } finally {
      setSaving(false);
    }
  };

  return (
    <article className="gate-choice persona-form" data-testid="persona-form">
      <h2>{presentation.state === "choose" ? "Choose your Persona" : "How should people see you?"}</h2>
      <p>Your Persona is the name people see; it is separate from login and Keystead.</p>
      {presentation.state === "choose" ? (
        <div className="gate-actions">
          {presentation.personas.map((persona) => (
            <button key={persona.personaId} type="button" disabled={saving} onClick={() => void choose(persona)}>
              Continue as {persona.displayName}
            </button>
          ))}
        </div>
      ) : (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            if (name.trim() !== "") void save();
          }}
        >
          {suggestion !== undefined ? (
            <button
              type="button"
              className="secondary"
              onClick={() => {
                setName(suggestion.value.slice(0, DISPLAY_NAME_LIMIT));
                setSource(suggestion.source);
              }}
            >
              Use suggested name: {suggestion.value}
            </button>
          ) : null}
          <label className="gate-field">
            Display name
            <input
              type="text"
              value={name}
              maxLength={DISPLAY_NAME_LIMIT}
              autoComplete="off"
              onChange={(e) => setName(e.target.value.slice(0, DISPLAY_NAME_LIMIT))}
            />
          </label>
          <button type="submit" disabled={saving || name.trim() === ""}>
            {saving ? "Saving…" : "Continue to Quillmarsh"}
          </button>
        </form>
      )}
      {failure !== "" ? (
        <p className="error" role="alert">
          {failure}
        </p>
      ) : null}
    </article>
  );
}
