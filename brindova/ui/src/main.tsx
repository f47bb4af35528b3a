import { createRoot } from 'react-dom/client';
import { AppRoot } from './AppRoot';
import './index.css';

const root = document.getElementById('root');
if (root) createRoot(root).render(<AppRoot />);
