// The raster pictures carried inside the page (inlined by the build) and the vector wordmark.
import clockOne from './raster/clock-one.png'
import clockTwo from './raster/clock-two.png'
import clockEight from './raster/clock-eight.png'
import clockFree from './raster/clock-free.png'
import programme from './raster/programme.png'
import horaire from './raster/horaire.png'
import wordmark from './logo.svg'

export const imgClockFree = clockFree
export const imgProgramme = programme
export const imgHoraire = horaire
export const imgWordmark = wordmark

/** The picture of a slot's clock face, as the core names it. */
export function slotPicture(icon: unknown): string {
  switch (String(icon).toLowerCase()) {
    case 'one':
    case '1':
      return clockOne
    case 'two':
    case '2':
      return clockTwo
    case 'eight':
    case '8':
      return clockEight
    case 'free':
      return clockFree
    default:
      return clockOne
  }
}
