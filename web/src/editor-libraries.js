// The editor library with every mode and add-on the code editor uses, the
// preview's libraries, and the style sheets its shadow tree inlines. Modes
// register themselves on import.
import CodeMirror from 'codemirror';
import 'codemirror/mode/markdown/markdown.js';
import 'codemirror/mode/xml/xml.js';
import 'codemirror/mode/htmlmixed/htmlmixed.js';
import 'codemirror/mode/javascript/javascript.js';
import 'codemirror/mode/css/css.js';
import 'codemirror/mode/go/go.js';
import 'codemirror/addon/mode/simple.js';
import 'codemirror/mode/rust/rust.js';
import 'codemirror/mode/yaml/yaml.js';
import 'codemirror/mode/toml/toml.js';
// Bracket helpers and the active line, acting on the editor's settings.
import 'codemirror/addon/edit/closebrackets.js';
import 'codemirror/addon/edit/matchbrackets.js';
import 'codemirror/addon/selection/active-line.js';
// Ctrl+F / Cmd+F search over the whole document, not only the rendered lines.
import 'codemirror/addon/dialog/dialog.js';
import 'codemirror/addon/search/searchcursor.js';
import 'codemirror/addon/search/search.js';

import { marked } from 'marked';
import DOMPurify from 'dompurify';
import hljs from 'highlight.js';

import baseCss from 'codemirror/lib/codemirror.css';
import draculaCss from 'codemirror/theme/dracula.css';
import eclipseCss from 'codemirror/theme/eclipse.css';
import dialogCss from 'codemirror/addon/dialog/dialog.css';
import githubCss from 'highlight.js/styles/github.css';
import githubDarkCss from 'highlight.js/styles/github-dark.css';

export { CodeMirror };

// The preview's markdown renderer, sanitizer and highlighter.
export const previewLibraries = Object.freeze({ marked, DOMPurify, hljs });

export const editorCss = [baseCss, draculaCss, eclipseCss, dialogCss].join('\n');
export const highlightCss = { dark: githubDarkCss, light: githubCss };
