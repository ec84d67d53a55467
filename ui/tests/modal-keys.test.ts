import { isTabKey } from '../src/components/modal';

describe('isTabKey', () => {
  it.each([
    ['Tab as browsers report it', { key: 'Tab', code: 'Tab', keyCode: 9 }, true],
    ['Tab without code or keyCode', { key: 'Tab', code: '', keyCode: 0 }, true],
    ['Shift+Tab from WebKitGTK under Xvfb: the key unidentified, the code Tab', { key: 'Unidentified', code: 'Tab', keyCode: 9 }, true],
    ['an unidentified key with only the keyCode of Tab', { key: 'Unidentified', code: '', keyCode: 9 }, true],
    ['an unidentified key with only the code of Tab', { key: 'Unidentified', code: 'Tab', keyCode: 0 }, true],
    ['an empty key with the keyCode of Tab', { key: '', code: '', keyCode: 9 }, true],
    ['another unidentified key', { key: 'Unidentified', code: 'F13', keyCode: 124 }, false],
    ['an unidentified key with nothing else', { key: 'Unidentified', code: '', keyCode: 0 }, false],
    ['a remapped layout: the Tab key gives Escape', { key: 'Escape', code: 'Tab', keyCode: 27 }, false],
    ['a letter whose keyCode collides', { key: 'a', code: 'KeyA', keyCode: 9 }, false],
    ['Enter', { key: 'Enter', code: 'Enter', keyCode: 13 }, false],
  ])('%s', (_, e, want) => {
    expect(isTabKey(e)).toBe(want);
  });
});
