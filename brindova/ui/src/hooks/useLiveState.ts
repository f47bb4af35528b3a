import { useCallback, useRef, useState } from 'react';

/**
 * State that work resumed later (a native call's answer, an event) reads as it is now, not as it was at
 * the last render. The setter writes the live value first, so a read right after a change already sees it;
 * the rendered value follows with the next render. Answers [rendered value, setter, reader of the live
 * value]; the setter and the reader keep their identity.
 */
export function useLiveState<T>(initial: () => T): [T, (next: T) => void, () => T] {
  const [shown, setShown] = useState(initial);
  const live = useRef(shown);
  const set = useCallback((next: T) => {
    live.current = next;
    setShown(next);
  }, []);
  const get = useCallback(() => live.current, []);
  return [shown, set, get];
}
