// One line saying what failed.

export function ErrorLine({ text }: { text?: string | null }) {
  if (!text) return null;
  return <p class="error-line" role="alert">{text}</p>;
}
