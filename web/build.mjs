// Builds the web client into dist/ (or the folder given as the first argument): the bundle of
// src/main.js, minified, the static files as they are, and a .gz beside every text file for
// the server to send to browsers that accept gzip.
import { build } from 'esbuild';
import { cpSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const out = process.argv[2] ?? 'dist';
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
await build({
  entryPoints: ['src/main.js'],
  bundle: true,
  minify: true,
  format: 'esm',
  target: ['chrome110', 'firefox115', 'safari16'],
  outfile: join(out, 'app.js'),
  sourcemap: false,
  legalComments: 'none',
  logLevel: 'warning',
});
cpSync('static', out, { recursive: true });

const textual = /\.(html|js|css|svg|json|txt|webmanifest)$/;
function compress(folder) {
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) compress(path);
    else if (textual.test(name)) writeFileSync(`${path}.gz`, gzipSync(readFileSync(path), { level: 9 }));
  }
}
compress(out);
