import '@fontsource-variable/ibm-plex-sans';
import '@fontsource/ibm-plex-mono/400.css';
import '@fontsource/ibm-plex-mono/500.css';
import '@fontsource/ibm-plex-mono/600.css';
import './styles/tokens.css';
import './styles/base.css';
import './styles/components.css';
import { render } from 'preact';
import { AppShell } from './shell/AppShell';
import { sendStartupRequests } from './shell/startupRequests';
import { applyTheme, readTheme } from './shell/theme';

// Answered while the shell renders, instead of after its first paint.
sendStartupRequests();
// The stored theme is on the root before the first paint of the shell.
applyTheme(readTheme());
const root = document.getElementById('root');
if (root) render(<AppShell />, root);
