// A modal question before actions that are hard to undo.

import { byId, setText } from './dom.js';

let pending = null;

export function confirmAction({ title, text, confirmLabel }) {
  const dialog = byId('confirm-dialog');
  if (pending) pending(false);
  setText(byId('confirm-title'), title);
  setText(byId('confirm-text'), text);
  setText(byId('confirm-ok'), confirmLabel);
  return new Promise((resolve) => {
    pending = (answer) => {
      pending = null;
      if (dialog.open) dialog.close();
      resolve(answer);
    };
    dialog.showModal();
    byId('confirm-cancel').focus();
  });
}

export function setUpConfirmDialog() {
  const dialog = byId('confirm-dialog');
  byId('confirm-cancel').addEventListener('click', () => pending && pending(false));
  byId('confirm-ok').addEventListener('click', () => pending && pending(true));
  // Escape closes the dialog: that is a "no". The event comes late: ignore it once the
  // dialog shows the next question.
  dialog.addEventListener('close', () => !dialog.open && pending && pending(false));
  // A tap on the backdrop outside the box is a "no" too.
  dialog.addEventListener('click', (event) => {
    if (event.target !== dialog) return;
    const box = dialog.getBoundingClientRect();
    const inside = event.clientX >= box.left && event.clientX <= box.right
      && event.clientY >= box.top && event.clientY <= box.bottom;
    if (!inside && pending) pending(false);
  });
}
