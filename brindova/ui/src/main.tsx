import { createRoot, hydrateRoot } from 'react-dom/client';
import { AppRoot, initialPage } from './AppRoot';
import './index.css';

// The built page carries the login page's markup in #root (marked `data-prerendered`), painted before this
// script runs. When the first screen is that page, the render takes the markup over; otherwise (a stored
// login brings back another page) the markup is replaced. The mark goes once the page is live, so that
// whoever drives the page can tell a painted screen from one that answers.
const root = document.getElementById('root');
if (root) {
  if (root.hasAttribute('data-prerendered') && root.firstElementChild && initialPage() === 'login') {
    hydrateRoot(root, <AppRoot />);
  } else {
    root.replaceChildren();
    createRoot(root).render(<AppRoot />);
  }
  root.removeAttribute('data-prerendered');
}
