// Compiles every *.mjml of this folder into the *.html beside it (committed: the service
// embeds the HTML at build time and never runs node). With --check, compiles in memory and
// fails when a committed HTML file no longer matches its source.
import { readdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import mjml2html from 'mjml';

const folder = dirname(fileURLToPath(import.meta.url));
const check = process.argv.includes('--check');
let failed = false;

for (const source of readdirSync(folder).filter((f) => f.endsWith('.mjml')).sort()) {
  const target = source.replace(/\.mjml$/, '.html');
  const result = await mjml2html(readFileSync(join(folder, source), 'utf8'), {
    validationLevel: 'strict',
    filePath: join(folder, source),
  });
  const html = result.html.endsWith('\n') ? result.html : `${result.html}\n`;
  if (check) {
    const committed = existsSync(join(folder, target)) ? readFileSync(join(folder, target), 'utf8') : null;
    if (committed !== html) {
      console.error(`${target} does not match ${source}: run "npm run build" in service/emails and commit the result`);
      failed = true;
    }
  } else {
    writeFileSync(join(folder, target), html);
    console.log(`${source} -> ${target}`);
  }
}
process.exit(failed ? 1 : 0);
