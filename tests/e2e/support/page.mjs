// Steps a person takes in the window, run inside the page through WebDriver.
import { waitFor } from './harness.mjs';

export const openTab = (p, tab) => p.execute(`document.querySelector('[data-tab="${tab}"]').click()`);

// Sets a field's value as typing does: the page hears input and change.
export const type = (p, id, value) =>
  p.execute(
    `const e = document.getElementById(arguments[0]); e.value = arguments[1];
     e.dispatchEvent(new Event('input', { bubbles: true })); e.dispatchEvent(new Event('change', { bubbles: true }));`,
    id, value);

export const click = (p, selector) => p.execute(`document.querySelector(arguments[0]).click()`, selector);

export const textOf = (p, selector) =>
  p.execute(`return document.querySelector(arguments[0])?.textContent ?? ''`, selector);

export const waitForText = (p, selector, needle, what) =>
  waitFor(async () => (await textOf(p, selector)).includes(needle), what);
