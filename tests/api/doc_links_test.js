// Every link of README.md and docs/ that points into the repository leads somewhere: the file or
// folder exists, and a #fragment names a heading of the Markdown file it points to (GitHub's anchors).
// Links to other sites are not fetched (the tests run without a network).
//
// Usage: node doc_links_test.js REPOSITORY

'use strict';

const fs = require('fs');
const path = require('path');

const root = path.resolve(process.argv[2] || path.join(__dirname, '..', '..'));

function markdownFiles(folder) {
  return fs.readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) return markdownFiles(full);
    return entry.name.endsWith('.md') ? [full] : [];
  });
}

// GitHub's anchor of a heading: lower case, punctuation dropped (letters of any script, digits, spaces,
// hyphens and underscores stay), spaces made hyphens; repeated headings get -1, -2, ...
function anchors(file) {
  const seen = new Map();
  const found = new Set();
  let fenced = false;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (/^\s*```/.test(line)) fenced = !fenced;
    const heading = !fenced && /^#{1,6}\s+(.*?)\s*#*\s*$/.exec(line);
    if (!heading) continue;
    const text = heading[1].replace(/`/g, '').replace(/\[([^\]]*)\]\([^)]*\)/g, '$1');
    const slug = text.toLowerCase().replace(/[^\p{L}\p{N}\s_-]/gu, '').replace(/\s/g, '-');
    const count = seen.get(slug) || 0;
    seen.set(slug, count + 1);
    found.add(count === 0 ? slug : `${slug}-${count}`);
  }
  return found;
}

// The targets of inline links and images, outside code (fenced blocks and `spans`).
function links(file) {
  const text = fs.readFileSync(file, 'utf8').replace(/^\s*```[\s\S]*?^\s*```/gm, '').replace(/`[^`\n]*`/g, '');
  return [...text.matchAll(/!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)/g)].map((m) => m[1]);
}

let failures = 0;
let checked = 0;
const files = [path.join(root, 'README.md'), ...markdownFiles(path.join(root, 'docs'))];
for (const file of files) {
  for (const target of links(file)) {
    if (/^[a-z][a-z0-9+.-]*:/i.test(target)) continue; // another site, or a mail address
    checked++;
    const [where, fragment] = target.split('#');
    const destination = where ? path.resolve(path.dirname(file), decodeURIComponent(where)) : file;
    let problem = '';
    if (!destination.startsWith(root + path.sep) && destination !== root) problem = 'points outside the repository';
    else if (!fs.existsSync(destination)) problem = 'no such file';
    else if (fragment !== undefined && destination.endsWith('.md') && !anchors(destination).has(decodeURIComponent(fragment))) {
      problem = 'no such heading';
    }
    if (problem) {
      failures++;
      console.log(`not ok - ${path.relative(root, file)}: ${target} (${problem})`);
    }
  }
}
console.log(`${checked} links in ${files.length} files checked, ${failures} broken`);
process.exit(failures > 0 ? 1 : 0);
