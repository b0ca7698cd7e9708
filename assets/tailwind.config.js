// The style sheets carry the framework's base reset and the rules of exactly the classes that the
// home page's view (index.cpp) uses; the ledger page has sheets of its own
// (tailwind.ledger.config.js). The view is C++ (components/views), where class attributes stand in
// string literals as class=\"...\"; only those attributes are read, so words elsewhere in the
// code can never turn into rules.
//
// The footer (components/core) is not read, so its layout classes stay unstyled; its centring
// and the heading accent colour are kept through the safelist.
const path = require('path');

const classAttribute = /class=\\?"([^"\\]*)\\?"/g;

module.exports = {
  content: {
    files: [path.join(__dirname, '../components/views/index.cpp')],
    extract: {
      cpp: (source) =>
        [...source.matchAll(classAttribute)].flatMap((m) => m[1].split(/\s+/)).filter(Boolean),
    },
  },
  safelist: ['text-center', 'text-indigo-200'],
  theme: {
    extend: {},
  },
  plugins: [],
};
