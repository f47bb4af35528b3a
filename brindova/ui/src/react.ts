// What `import … from 'react'` resolves to in the built page (see vite.config.ts): Preact's
// React-compatible layer, set up to behave as React does where the components rely on it.
import { options, type VNode } from 'preact';

// Effects run as soon as the render that queued them is done, as React runs the effects of a render caused
// by a click or a key: not after the next animation frame, so the page never waits on frame or timer
// callbacks (which a hidden window or a paused clock never delivers), and a listener an effect installs is
// in place before the next input event.
options.requestAnimationFrame = (callback: () => void) => queueMicrotask(callback);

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
