// The page's entry. The first frame needs nothing but the critical style inlined in index.html (the
// theme's page background), so the entry stays small and nothing here holds that frame up: the page
// program and the shared style sheet come as files of their own, loaded after it. The sheet is asked
// for first, so it stays ahead of the screens' own sheets in the cascade.
const styles = import('./styles/theme.css');
void import('./page').then((m) => m.startPage(styles));
