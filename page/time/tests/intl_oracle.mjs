// Compares velmo-time's Paris formats with the JavaScript engine's Intl.DateTimeFormat (ICU's
// CLDR "fr" data and tz database) over every clock change from 1990 to 2037 and a few thousand
// other instants. Usage: node intl_oracle.mjs <velmo-time> [seed]
import { execFileSync } from 'node:child_process';

const tool = process.argv[2];
if (!tool) {
  console.error('usage: node intl_oracle.mjs <velmo-time> [seed]');
  process.exit(2);
}
const seed = Number(process.argv[3] ?? process.env.VELMO_ORACLE_SEED ?? 20260105);

const fmt = (options) => new Intl.DateTimeFormat('fr', { timeZone: 'Europe/Paris', ...options });
const intl = {
  time: fmt({ hour: '2-digit', minute: '2-digit' }),
  timeNumeric: fmt({ hour: 'numeric', minute: 'numeric' }),
  weekday: fmt({ weekday: 'long' }),
  month: fmt({ month: 'short' }),
  longDate: fmt({ weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }),
  shortDate: fmt({ weekday: 'short', day: 'numeric', month: 'short' }),
  shortDateYear: fmt({ weekday: 'short', day: 'numeric', month: 'short', year: 'numeric' }),
  numericDate: fmt({ day: 'numeric', month: 'numeric', year: 'numeric' }),
  longDateTime: fmt({ weekday: 'long', day: 'numeric', month: 'long', year: 'numeric',
                      hour: 'numeric', minute: '2-digit' }),
  dateTimeNoWeekday: fmt({ day: 'numeric', month: 'long', year: 'numeric', hour: 'numeric',
                           minute: '2-digit' }),
  offset: fmt({ timeZoneName: 'shortOffset' }),
};
const offsetOf = (t) => intl.offset.formatToParts(t).find((p) => p.type === 'timeZoneName').value;

// Clock changes found through Intl itself: daily steps, then halving down to the millisecond.
const start = Date.UTC(1990, 0, 1), end = Date.UTC(2038, 0, 1);
const changes = [];
for (let t = start; t < end; t += 86400000) {
  if (offsetOf(t) === offsetOf(t + 86400000)) continue;
  let lo = t, hi = t + 86400000;
  while (hi - lo > 1) {
    const mid = Math.floor((lo + hi) / 2);
    if (offsetOf(mid) === offsetOf(lo)) lo = mid; else hi = mid;
  }
  changes.push(hi);
}

// mulberry32: small, seeded, reproducible.
let state = seed >>> 0;
const random = () => {
  state = (state + 0x6d2b79f5) >>> 0;
  let x = state;
  x = Math.imul(x ^ (x >>> 15), x | 1);
  x ^= x + Math.imul(x ^ (x >>> 7), x | 61);
  return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
};

const instants = [];
for (const c of changes) {
  for (const d of [-3600000, -60000, -1, 0, 1, 60000, 3600000, 7200000]) instants.push(c + d);
}
for (let i = 0; i < 3000; i++) instants.push(start + Math.floor(random() * (end - start)));
// Paris midnights, where the UTC date and the Paris date part.
for (let i = 0; i < 300; i++) {
  const day = start + Math.floor(random() * ((end - start) / 86400000)) * 86400000;
  for (const h of [22, 23]) for (const d of [-1, 0]) instants.push(day + h * 3600000 + d);
}

// Display-only formats: velmo writes a two-digit hour; Intl's own "numeric" hour has one digit
// below ten. Everything else, joiner included, must be Intl's.
const oneDigitHour = (text) => text.replace(/ à 0(\d):/, ' à $1:');

let mismatches = 0;
const report = (t, field, ours, theirs) => {
  if (++mismatches <= 20) {
    console.error(`${new Date(t).toISOString()} ${field}: velmo "${ours}", Intl "${theirs}"`);
  }
};

for (let i = 0; i < instants.length; i += 500) {
  const batch = instants.slice(i, i + 500);
  const out = execFileSync(tool, batch.map(String), { encoding: 'utf8' }).trim().split('\n');
  if (out.length !== batch.length) {
    console.error(`velmo-time printed ${out.length} lines for ${batch.length} instants`);
    process.exit(1);
  }
  batch.forEach((t, k) => {
    const ours = JSON.parse(out[k]);
    const numeric = intl.numericDate.format(t);
    const [dd, mm, yyyy] = numeric.split('/');
    const expected = {
      time: intl.time.format(t),
      weekday: intl.weekday.format(t),
      month: intl.month.format(t),
      longDate: intl.longDate.format(t),
      shortDate: intl.shortDate.format(t),
      shortDateYear: intl.shortDateYear.format(t),
      numericDate: numeric,
      yyyymmdd: `${yyyy}-${mm}-${dd}`,
      winter: offsetOf(t) === 'UTC+1',
    };
    for (const [field, value] of Object.entries(expected)) {
      if (ours[field] !== value) report(t, field, ours[field], value);
    }
    if (ours.time !== intl.timeNumeric.format(t)) report(t, 'time (numeric)', ours.time, intl.timeNumeric.format(t));
    for (const field of ['longDateTime', 'dateTimeNoWeekday']) {
      if (oneDigitHour(ours[field]) !== intl[field].format(t)) {
        report(t, field, ours[field], intl[field].format(t));
      }
    }
  });
}

console.log(`Intl oracle: ${instants.length} instants (${changes.length} clock changes ` +
            `1990-2037, seed ${seed}), 12 shapes each, ${mismatches} mismatches`);
process.exit(mismatches === 0 && changes.length >= 90 ? 0 : 1);
