import { useState, type CSSProperties } from 'react';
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
  /** Shade the empty box of a picture that could not load (for large pictures). */
  shade?: boolean;
}

const EMPTY_PICTURE = 'data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw==';

/**
 * A picture from outside the program. When it cannot load nothing is reported and the picture keeps its
 * box (it just stays empty).
 */
export function RemoteImage({ path, src, alt, className, style, width, height, shade }: Props) {
  const [failed, setFailed] = useState(false);
  const url = src ?? (path ? staticUrl(path) : '');
  return (
    <img
      src={failed ? EMPTY_PICTURE : url}
      alt={alt}
      width={width}
      height={height}
      draggable={false}
      className={className}
      style={{ ...style, ...(failed && shade ? { background: '#eef1f5' } : null) }}
      data-failed={failed ? 'true' : undefined}
      onError={() => {
        if (!failed) setFailed(true);
      }}
    />
  );
}
