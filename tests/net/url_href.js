// Reads a JSON array of {input, base} and prints, as a JSON array, each case's
// href as parsed by the runtime's URL class, or null when it fails to parse.
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map(({input, base}) => {
  try {
    return base === null ? new URL(input).href : new URL(input, base).href;
  } catch (e) {
    return null;
  }
});
process.stdout.write(JSON.stringify(out));
