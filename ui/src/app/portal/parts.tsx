// Pieces every portal panel shows the same way.

/** A panel's or form's failure line. */
export function ErrorLine({ error }: { error: string | null }) {
  if (!error) return null;
  return (
    <p className="error" role="alert">
      {error}
    </p>
  );
}

/** A card's heading with its count badge. */
export function CardTitle({ title, count }: { title: string; count: number }) {
  return (
    <h3>
      {title} <span className="badge">{count}</span>
    </h3>
  );
}
