// Runs once the bundle's imports have been evaluated; the benchmark reads the mark.
performance.mark('velmo:script')
import { createApp } from 'vue'
import App from './App.vue'
import { startCore } from '@bridge/useCore'
import './style.css'

// Settings and the module load while Vue mounts the frame.
void startCore()
createApp(App).mount('#app')
