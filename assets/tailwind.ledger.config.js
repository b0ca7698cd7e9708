// The ledger page's style sheets: the base reset and the rules of the classes that its view and
// the footer use, read from their class attributes as for the home page's sheets.
const path = require('path');
const home = require('./tailwind.config.js');

module.exports = {
  ...home,
  content: {
    files: [
      path.join(__dirname, '../components/views/ledger.cpp'),
      path.join(__dirname, '../components/core/footer.cpp'),
    ],
    extract: home.content.extract,
  },
  safelist: [],
};
