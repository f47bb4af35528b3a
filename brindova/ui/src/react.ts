// What `import … from 'react'` resolves to in the built page (see vite.config.ts): Preact's
// React-compatible layer, set up to behave as React does where the components rely on it.
import { options, type VNode } from 'preact';

// Effects run as React runs them. Those of a render that an input event caused (a click, a key) run as
// soon as that render is done, so a listener an effect installs is in place before the next event; the
// others run in a task of their own right after the render, so the first screen is painted before the
// start-up effects run. Never after the next animation frame, as Preact's default does: the page would
// then wait on frame or timer callbacks (which a hidden window or a paused clock never delivers).
const effectTurns: (() => void)[] = [];
// One channel for the page's life (a collected port loses its message), made by the first render that has
// effects: a render to text at build time (src/prerender.tsx) has none, and an open port would keep Node
// running.
let effectChannel: MessageChannel | null = null;
options.requestAnimationFrame = (callback: () => void) => {
  // While an event is dispatched (its listeners and the renders they queue), `window.event` is that event.
  if (window.event) {
    queueMicrotask(callback);
    return;
  }
  if (!effectChannel) {
    effectChannel = new MessageChannel();
    effectChannel.port1.onmessage = () => {
      for (const turn of effectTurns.splice(0)) turn();
    };
  }
  if (effectTurns.push(callback) === 1) effectChannel.port2.postMessage(null);
};

// Controlled fields. React puts a field's value (or checked state) back to what the render gave it after
// every input or change, also when the handler leaves the state as it was (a filtered keystroke, a
// refused choice). Preact only writes it when it renders again, so after each such event the field is
// set back to the props of its latest render unless that render already wrote it.
type FieldProps = { value?: unknown; checked?: unknown; [name: string]: unknown };
type Field = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

const FIELDS = new Set(['input', 'textarea', 'select']);
const latestProps = new WeakMap<Element, FieldProps>();

function restore(field: Field) {
  const props = latestProps.get(field);
  if (!props) return;
  if (props.value != null && field.value !== String(props.value)) field.value = String(props.value);
  if (props.checked != null && 'checked' in field && field.checked !== Boolean(props.checked)) {
    field.checked = Boolean(props.checked);
  }
}

const previousVNodeHook = options.vnode;
options.vnode = (vnode: VNode) => {
  if (previousVNodeHook) previousVNodeHook(vnode);
  const props = vnode.props as FieldProps;
  if (typeof vnode.type !== 'string' || !FIELDS.has(vnode.type) || vnode.ref != null) return;
  if (props.value == null && props.checked == null) return;
  vnode.ref = (field: Element | null) => {
    if (field) latestProps.set(field, props);
  };
  for (const name of ['onChange', 'onchange', 'onInput', 'oninput']) {
    const handler = props[name];
    if (typeof handler !== 'function') continue;
    props[name] = function (this: unknown, event: Event) {
      const result = handler.call(this, event);
      const field = event.currentTarget as Field;
      // After the render that the handler may have started (queued before this).
      Promise.resolve().then(() => restore(field));
      return result;
    };
  }
};

// @ts-expect-error -- the layer's type declarations are one `export =`; the module has named exports.
export * from 'preact/compat';
export { default } from 'preact/compat';
