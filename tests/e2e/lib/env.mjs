// Where the pieces under test live. CTest passes them in the environment;
// run by hand, the defaults point at build/frontend.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../../..');
const defaultBuild = path.join(sourceDir, 'build', 'frontend');

export const launcherPath = process.env.TARVINE_LAUNCHER ?? path.join(defaultBuild, 'tarvine-launcher');
export const distServerPath = process.env.TARVINE_DIST_SERVER ?? path.join(defaultBuild, 'tarvine-dist-server');
export const outputDir = process.env.TARVINE_E2E_OUTPUT ?? path.join(defaultBuild, 'e2e-output');
export const chromiumPath = process.env.TARVINE_CHROMIUM ?? '/usr/bin/chromium';
// A launcher built to trust a test key for its own updates, and that key's
// private half; without them the signed update path cannot be exercised.
const testKeyDir = path.join(defaultBuild, 'tests', 'selfupdate_e2e');
export const launcherWithTestKey =
  process.env.TARVINE_E2E_LAUNCHER_WITH_TEST_KEY ?? path.join(testKeyDir, 'tarvine-launcher-test-key');
export const updateSigningKey =
  process.env.TARVINE_E2E_UPDATE_SIGNING_KEY ?? path.join(testKeyDir, 'keys', 'update-key.pem');

// playwright-core is one of the page's development packages.
const requireFromFrontend = createRequire(path.join(sourceDir, 'frontend', 'package.json'));
export const { chromium } = requireFromFrontend('playwright-core');
