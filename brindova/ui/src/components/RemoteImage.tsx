import { useLayoutEffect, useRef, useState, type CSSProperties } from 'react';
import { staticUrl } from '../lib/staticUrl';

interface Props {
  /** Path on the static-content server, or `src` for a full address. */
  path?: string;
  src?: string;
  alt: string;
  className?: string;
  style?: CSSProperties;
  width?: number;
  height?: number;
}

const EMPTY_PICTURE = 'data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw==';

/** What a picture that could not load shows instead: its box, shaded and outlined. */
const PLACEHOLDER: CSSProperties = { background: '#e5e7eb', boxShadow: 'inset 0 0 0 1px #cbd5e1' };

/**
 * A picture from outside the program. When it cannot load nothing is reported and the picture keeps its
 * box, shown as a visible placeholder (so that, say, a button holding only a picture can still be found).
 */
export function RemoteImage({ path, src, alt, className, style, width, height }: Props) {
  const [failed, setFailed] = useState(false);
  const img = useRef<HTMLImageElement>(null);
  const url = src ?? (path ? staticUrl(path) : '');
  // The page arrives with its first screen's markup, whose pictures start loading before the script runs:
  // one that has already failed by the time the script takes the markup over sends no more error events.
  useLayoutEffect(() => {
    const el = img.current;
    if (el && !failed && el.complete && el.naturalWidth === 0) setFailed(true);
  }, [failed]);
  return (
    <img
      ref={img}
      src={failed ? EMPTY_PICTURE : url}
      alt={alt}
      width={width}
      height={height}
      draggable={false}
      className={className}
      style={failed ? { ...style, ...PLACEHOLDER } : style}
      data-failed={failed ? 'true' : undefined}
      onError={() => {
        if (!failed) setFailed(true);
      }}
    />
  );
}
