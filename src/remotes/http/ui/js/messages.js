// Messages to the operator: results of actions and errors from the API. Errors go to the alert
// region and stay until dismissed; notices go to a polite live region and fade.

import { byId, el } from './dom.js';

const MAX_SHOWN = 4;
const NOTICE_MS = 6000;

function show(region, text, kind) {
  const item = el('div', { class: `message message-${kind}` },
    el('span', { class: 'message-text' }, text));
  item.append(el('button', {
    type: 'button', class: 'message-close', 'aria-label': 'Dismiss message', onclick: () => item.remove(),
  }, '×'));
  region.append(item);
  while (region.childElementCount > MAX_SHOWN) region.firstElementChild.remove();
  return item;
}

export function notify(text) {
  const item = show(byId('notices'), text, 'notice');
  setTimeout(() => item.remove(), NOTICE_MS);
}

export function alertError(text) {
  show(byId('alerts'), text, 'error');
}

// The watchdog's own words for a failed request, or what went wrong on this side.
export function detailOf(error) {
  return error && error.detail ? error.detail : String(error);
}

// The text for an action that failed: what was tried, then why.
export function reportFailure(what, error) {
  alertError(`${what}: ${detailOf(error)}`);
}
