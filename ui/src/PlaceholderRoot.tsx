// A plain themed root until the start-up flow and its screens are in place.
import './placeholder.css';
import { slotImage, useImageSlots, useProductName } from './bridge';

export function PlaceholderRoot() {
  useImageSlots();
  const name = useProductName();
  return (
    <div className="screen-center">
      <div className="card placeholder-card">
        <img className="boot-logo" data-slot="boot" src={slotImage('boot')} alt="" width={175} height={119} />
        <h2>{name}</h2>
        <p className="muted small">界面正在准备中…</p>
      </div>
    </div>
  );
}
