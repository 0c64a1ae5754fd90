// Hands a file the core prepared (a calendar, an export) to the browser once, then tells the
// core it was taken so its text leaves the snapshot.
import { watch } from 'vue'
import { useCore } from '@bridge/useCore'

export function useDownloadHandOff() {
  const { snapshot, send } = useCore()
  watch(
    () => snapshot.value?.series?.download?.sequence,
    (sequence) => {
      const download = snapshot.value?.series?.download
      if (!sequence || !download) return
      const url = URL.createObjectURL(new Blob([download.text], { type: `${download.mime};charset=utf-8` }))
      const link = document.createElement('a')
      link.href = url
      link.download = download.name
      link.style.display = 'none'
      document.body.appendChild(link)
      link.click()
      link.remove()
      setTimeout(() => URL.revokeObjectURL(url), 10_000)
      send('downloadTaken', { sequence })
    },
  )
}
