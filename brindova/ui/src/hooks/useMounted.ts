import { useEffect, useRef, type MutableRefObject } from 'react';

/**
 * True while the component is on the page. Work a view started (a command still running when the view
 * goes, e.g. at logout) checks it before it shows or sends anything more: it goes with its view.
 */
export function useMounted(): MutableRefObject<boolean> {
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}
