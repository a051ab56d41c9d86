// "Activate protected Keystead", the third setup panel of a device-native
// account. It belongs to the first protected host activation; until that
// feature fills it in, the panel says the operation is not available here.

export function ProtectedActivationPanel() {
  return (
    <article className="gate-panel" data-testid="protected-activation-panel">
      <h3>Activate protected Keystead</h3>
      <p>This installation cannot activate protected Keystead yet.</p>
    </article>
  );
}
