import { openExternal } from '../bridge';
import { copyText } from './copyText';

// Opens a link in the system's browser. The back end opens only http and https; when it refuses,
// the link goes to the clipboard instead, silently, so the user can paste it somewhere.
export async function openLink(url: string): Promise<void> {
  try {
    await openExternal(url);
  } catch {
    await copyText(url);
  }
}
