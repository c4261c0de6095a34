// The web client's entry point.
const app = document.getElementById('app');
app.textContent = 'Corvane';
