// Texts the views share: sizes, rejected calls, values read from a status snapshot.

const UNITS = ["B", "KB", "MB", "GB", "TB"];

// "999 B", "1 KB", "1.5 KB", "1000 KB" for 999,999 (the unit is chosen before rounding).
export function sizeText(bytes: unknown): string {
  let n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) n = 0;
  let unit = 0;
  while (n >= 1000 && unit < UNITS.length - 1) {
    n /= 1000;
    unit += 1;
  }
  const digits = unit === 0 ? n.toFixed(0) : trimPointZero(n.toFixed(1));
  return `${digits} ${UNITS[unit]}`;
}

export function trimPointZero(text: string): string {
  return text.endsWith(".0") ? text.slice(0, -2) : text;
}

// "3%", "2.5%", "100%": one decimal below 10 per cent, whole numbers from there.
export function percentLabel(percent: number): string {
  const digits = percent < 10 ? trimPointZero(percent.toFixed(1)) : String(Math.round(percent));
  return `${digits}%`;
}

// A rejected invocation as the text shown in an error line: the core rejects with its error
// text; anything else shows its message or its value as text.
export function errorText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export function textOf(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function numberOf(value: unknown): number {
  const n = typeof value === "number" ? value : Number.NaN;
  return Number.isFinite(n) ? n : 0;
}

export function listOf(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}
