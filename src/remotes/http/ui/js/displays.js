// The displays with their facts and rotation buttons, per display and for all of them.

import { byId, el, setText } from './dom.js';

export const ROTATIONS = [
  { value: 'normal', label: 'Normal' },
  { value: 'right', label: 'Right' },
  { value: 'inverted', label: 'Inverted' },
  { value: 'left', label: 'Left' },
];

const orNone = (value) => (value === null || value === undefined || value === '' ? '—' : String(value));
const number = (value, digits) => (Number.isFinite(value) ? value.toFixed(digits) : null);

function fact(term, ...value) {
  return el('div', {}, el('dt', {}, term), el('dd', {}, ...value));
}

function rotationButton(displayName, rotation, current, onRotate) {
  const target = displayName === null ? 'all displays' : displayName;
  return el('button', {
    type: 'button', class: 'btn btn-rotation', 'aria-label': `Rotate ${target} to ${rotation.value}`,
    'aria-pressed': current === undefined ? undefined : String(current === rotation.value),
    dataset: { rotation: rotation.value }, onclick: () => onRotate(displayName, rotation.value),
  }, el('span', { class: `rotation-icon rotation-${rotation.value}`, 'aria-hidden': 'true' }, '\u2191'), rotation.label);
}

function touchFacts(touch) {
  if (!touch) return [fact('Touch screen', 'None paired')];
  const name = [touch.vendor, touch.model_name].filter(Boolean).join(' ') || 'Touch screen';
  return [
    fact('Touch screen', name),
    fact('Device', orNone(touch.device_node)),
    fact('Serial', orNone(touch.serial)),
    fact('XInput id', orNone(touch.xinput_id)),
  ];
}

function displayCard(display, onRotate) {
  const resolution = display.current_resolution;
  const size = display.physical_size_cm;
  const sizeText = size && number(size.width, 1) !== null
    ? `${number(size.width, 1)} \u00d7 ${number(size.height, 1)} cm` : '—';
  const diagonal = number(display.diagonal_in, 1);
  return el('article', { class: 'card display-card', dataset: { display: display.name } },
    el('h3', {}, display.name),
    el('dl', { class: 'facts' },
      fact('Resolution', resolution ? `${resolution.width} \u00d7 ${resolution.height}` : '—'),
      fact('Rotation', orNone(display.current_rotation)),
      fact('Size', sizeText),
      fact('Diagonal', diagonal === null ? '—' : `${diagonal}\u2033`),
      fact('Manufacturer', orNone(display.manufacturer)),
      fact('Model', orNone(display.model)),
      ...touchFacts(display.touch_controller)),
    el('div', { class: 'rotation-group', role: 'group', 'aria-label': `Rotation of ${display.name}` },
      ROTATIONS.map((rotation) => rotationButton(display.name, rotation, display.current_rotation ?? null, onRotate))));
}

export class DisplaysView {
  // `onRotate(name or null for all, rotation)`.
  constructor(onRotate) {
    this._cards = byId('display-cards');
    this._empty = byId('displays-empty');
    this._error = byId('displays-error');
    this._onRotate = onRotate;
    byId('rotate-all').append(...ROTATIONS.map((rotation) => rotationButton(null, rotation, undefined, onRotate)));
  }

  render(displays) {
    this._error.hidden = true;
    // Cards are rebuilt: bring the focus back to the same button afterwards.
    const focused = document.activeElement;
    const focusKey = focused && this._cards.contains(focused) && focused.dataset.rotation
      ? [focused.closest('[data-display]')?.dataset.display, focused.dataset.rotation] : null;
    this._cards.replaceChildren(...displays.map((display) => displayCard(display, this._onRotate)));
    this._empty.hidden = displays.length > 0;
    if (focusKey) {
      for (const card of this._cards.children) {
        if (card.dataset.display !== focusKey[0]) continue;
        card.querySelector(`button[data-rotation="${focusKey[1]}"]`)?.focus();
      }
    }
  }

  showError(text) {
    setText(this._error, text);
    this._error.hidden = false;
  }

  setBusy(busy) {
    for (const button of document.querySelectorAll('.btn-rotation')) {
      if (busy) button.setAttribute('aria-disabled', 'true');
      else button.removeAttribute('aria-disabled');
    }
  }
}
