// Runs once the bundle's imports have been evaluated; the benchmark reads the mark.
performance.mark('velmo:script')
import { createApp } from 'vue'
import App from './App.vue'
import { replayClicksOnCopy, reportViewFailure, startCore } from '@bridge/useCore'
import { preloadLaterViews } from './laterViews'
import { timed } from '@bridge/startTiming'
import './style.css'

// Settings and the module load while Vue mounts the frame.
// Once the first screen is up, the views of the next steps load while the page is idle.
void startCore().then(preloadLaterViews)
const app = createApp(App)
// Without this a render error only reaches the console and leaves a blank region behind.
app.config.errorHandler = (error) => {
  console.error(error)
  reportViewFailure(error)
}
timed('vue mount', () => app.mount('#app'))
replayClicksOnCopy(document.getElementById('app')!)
