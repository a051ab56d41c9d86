// The host-approval QR: the alignment's opaque deep link drawn as modules,
// 320 pixels square, error correction level M, a quiet zone of four modules,
// black on white. Drawn as one SVG path, so no image or script is loaded.
// The key-transfer frame carrier draws its frames with the same `QrCode`.

import { encode } from "uqr";

export const QR_PIXELS = 320;
const QUIET_ZONE = 4;

/** The module rows of the code, quiet zone included (true is dark). */
export function qrModules(text: string): boolean[][] {
  return encode(text, { ecc: "M", boostEcc: false, border: QUIET_ZONE }).data;
}

/** `text` as a QR image named `label`; `frameText` marks a carrier frame's JSON on the image. */
export function QrCode({
  text,
  label,
  className,
  frameText,
}: {
  readonly text: string;
  readonly label: string;
  readonly className: string;
  readonly frameText?: string;
}) {
  const modules = qrModules(text);
  const size = modules.length;
  let path = "";
  modules.forEach((row, y) =>
    row.forEach((dark, x) => {
      if (dark) path += `M${x} ${y}h1v1h-1z`;
    }),
  );
  return (
    <svg
      className={className}
      role="img"
      aria-label={label}
      width={QR_PIXELS}
      height={QR_PIXELS}
      viewBox={`0 0 ${size} ${size}`}
      shapeRendering="crispEdges"
      data-modules={size}
      data-frame-text={frameText}
    >
      <title>{label}</title>
      <rect width={size} height={size} fill="#ffffff" />
      <path d={path} fill="#000000" />
    </svg>
  );
}

export function HostApprovalCode({ deepLink }: { readonly deepLink: string }) {
  return <QrCode className="gate-qr" text={deepLink} label="Opaque Keystead host approval QR" />;
}
