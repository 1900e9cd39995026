// Small text utilities and the product name shown in the status bar.
import { useSyncExternalStore } from 'react';
import { buildFlavor } from './commands';

// Removes one trailing ".0": 1.52.0 → 1.52, 2.0.0 → 2.0, 1.0 → 1; an absent value gives "".
export function shortVersion(text: string | null | undefined): string {
  if (text === null || text === undefined) return '';
  const s = String(text);
  return s.endsWith('.0') ? s.slice(0, -2) : s;
}

// The host (with its port) of the URL in the text; the text itself when it is no URL with a host.
export function urlHost(text: string): string {
  try {
    const host = new URL(text).host;
    return host || text;
  } catch {
    return text;
  }
}

let product = 'Velmo';
let productAsked = false;
const productSubscribers = new Set<() => void>();

// "Velmo" until build_flavor answers with a non-empty name; a failure keeps "Velmo".
export function productName(): string {
  return product;
}

export function loadProductName(): Promise<void> {
  if (productAsked) return Promise.resolve();
  productAsked = true;
  return buildFlavor().then(
    (f) => {
      if (f && typeof f.name === 'string' && f.name) {
        product = f.name;
        for (const cb of [...productSubscribers]) cb();
      }
    },
    () => {},
  );
}

function subscribeProduct(cb: () => void) {
  productSubscribers.add(cb);
  return () => {
    productSubscribers.delete(cb);
  };
}

export function useProductName(): string {
  return useSyncExternalStore(subscribeProduct, productName, productName);
}
