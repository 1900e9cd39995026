import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/theme.css';
import { loadImageSlots, loadProductName } from './bridge';
import { PlaceholderRoot } from './PlaceholderRoot';
import './sounds';

// The image-slot store loads once when the page starts; every slot shows its fallback until then.
void loadImageSlots();
void loadProductName();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <PlaceholderRoot />
  </StrictMode>,
);
