export function AppLogo({ size = 32, label }: { size?: number; label?: string }) {
  return (
    <img
      src="/logo.svg"
      width={size}
      height={size}
      draggable={false}
      className="select-none"
      alt={label ?? ""}
      aria-hidden={label ? undefined : true}
    />
  );
}
