// One style for every JavaScript file of the tree: the scripts injected into the console's
// documents (src/), the demo console's pages (demo/) and the test pages (tests/).
// scripts/check-style.sh copies this file next to the linter it installs and runs it from the
// tree's root, so the patterns below are relative to the root.
import js from '@eslint/js';
import globals from 'globals';

export default [
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: { ...globals.browser, webkit: 'readonly' },
    },
    rules: {
      // Correctness beyond the recommended set.
      eqeqeq: ['error', 'always'],
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
      // Layout. The injected scripts begin with a text the application checks at build time,
      // "(function () {" and a single-quoted origin, so that is the style everywhere.
      indent: ['error', 2, { SwitchCase: 1 }],
      quotes: ['error', 'single', { avoidEscape: true }],
      semi: ['error', 'always'],
      'space-before-function-paren': ['error', { anonymous: 'always', named: 'never', asyncArrow: 'always' }],
      'brace-style': ['error', '1tbs', { allowSingleLine: true }],
      'comma-dangle': ['error', 'always-multiline'],
      'comma-spacing': 'error',
      'key-spacing': 'error',
      'keyword-spacing': 'error',
      'object-curly-spacing': ['error', 'always'],
      'space-infix-ops': 'error',
      'space-before-blocks': 'error',
      'arrow-spacing': 'error',
      'eol-last': 'error',
      'no-trailing-spaces': 'error',
      'no-multiple-empty-lines': ['error', { max: 1 }],
      'max-len': ['error', { code: 110, ignoreUrls: true, ignoreRegExpLiterals: true }],
    },
  },
  {
    // Stands in for a browser page inside a bare JavaScriptCore: it defines the page's globals,
    // and the tests call its functions.
    files: ['tests/integration/relay_js/fake_page.js'],
    languageOptions: {
      globals: { window: 'off', location: 'off', webkit: 'off', sessionStorage: 'off', WebSocket: 'off' },
    },
    rules: { 'no-unused-vars': ['error', { vars: 'local', args: 'none', caughtErrors: 'none' }] },
  },
];
