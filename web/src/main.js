// The web client's entry point.
import { App } from './app.js';

window.corvane = new App(document.getElementById('app'));
