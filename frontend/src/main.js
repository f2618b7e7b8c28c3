import '@fortawesome/fontawesome-free/css/fontawesome.min.css';
import './styles/icons.css';
import './styles/fonts.css';
import './styles/theme.css';
import { mount } from 'svelte';
import AppShell from './AppShell.svelte';

const app = mount(AppShell, { target: document.getElementById('app') });

export default app;
