// The colour theme of both pages: the stored choice, else the system's.
'use strict';

// Storage can be refused (a framed page with storage blocked); the theme then lasts for the page only.
function getPreferredTheme() {
  let stored = null;
  try {
    stored = localStorage.getItem('theme');
  } catch (error) {
    console.warn('Theme storage unavailable:', error);
  }
  if (stored) return stored;
  return window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

function setTheme(theme) {
  document.documentElement.setAttribute('data-bs-theme', theme);
  try {
    localStorage.setItem('theme', theme);
  } catch (error) {
    console.warn('Theme storage unavailable:', error);
  }
  document.getElementById('editor')?.setAttribute('theme', theme);
  document.getElementById('theme-icon').textContent = theme === 'dark' ? '🌙' : '☀️';
}
