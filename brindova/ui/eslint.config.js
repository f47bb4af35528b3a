// Lint of the web UI's TypeScript (sources, unit tests, build configuration): the language's and
// TypeScript's recommended rules and the rules of hooks. Run by CTest as `ui.lint` with no warning allowed;
// a disable comment that no longer disables anything counts as a warning.
import { defineConfig, globalIgnores } from 'eslint/config';
import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import reactHooks from 'eslint-plugin-react-hooks';

export default defineConfig(
  globalIgnores(['dist/', 'node_modules/', 'test-results/']),
  {
    files: ['**/*.{ts,tsx}'],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'warn',
    },
    linterOptions: { reportUnusedDisableDirectives: 'warn' },
  },
);
