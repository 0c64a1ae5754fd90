import type { Config } from 'tailwindcss'

// The page's small kit: two brand colours, three breakpoints and the few custom names the
// views and the stylesheet share. Everything else is Tailwind's defaults, whose light/small
// shadows and 150 ms transition are exactly the values the theme asks for.
export default {
  content: ['./index.html', './views/**/*.{vue,ts}'],
  theme: {
    screens: {
      xxs: '390px',
      xs: '475px',
      sm: '640px',
    },
    extend: {
      // The card's two-layer shadow (MyCard.vue).
      boxShadow: {
        card: '0 4px 3px 0 rgb(0 0 0 / 0.07), 0 2px 2px 0 rgb(0 0 0 / 0.06)',
      },
      // The brand red and the link blue are drawn a shade darker wherever they carry text or
      // text sits on them (white button labels, dialog headers): the nearest shades of the same
      // hue that reach 4.5:1 against white. Borders, the progress bar and the check marks keep
      // the bright red, which only has to stand out from its background.
      colors: {
        rouge: '#ee0000',
        'rouge-vif': '#ff2626',
        lien: '#1e6ff5',
        // Secondary text (descriptions, notes) and the success word, darkened the same way.
        secondaire: '#6e7788',
        succes: '#12883e',
        carbon: '#222222',
      },
      borderColor: {
        rouge: '#ff2626',
      },
      fontFamily: {
        sans: [
          'Comfortaa',
          'ui-sans-serif',
          'system-ui',
          '-apple-system',
          'BlinkMacSystemFont',
          '"Segoe UI"',
          'Roboto',
          '"Helvetica Neue"',
          'Arial',
          '"Noto Sans"',
          'sans-serif',
          '"Apple Color Emoji"',
          '"Segoe UI Emoji"',
          '"Segoe UI Symbol"',
          '"Noto Color Emoji"',
        ],
      },
      fontSize: {
        xxs: '0.625rem',
      },
      maxWidth: {
        column: '36rem',
      },
      keyframes: {
        progress: {
          '0%': { transform: 'translateX(0) scaleX(0)' },
          '40%': { transform: 'translateX(0) scaleX(0.4)' },
          '100%': { transform: 'translateX(100%) scaleX(0.5)' },
        },
      },
      animation: {
        progress: 'progress 1s infinite linear',
      },
      transformOrigin: {
        'left-right': '0% 50%',
      },
    },
  },
  plugins: [],
} satisfies Config
